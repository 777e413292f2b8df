# Writes IN to OUT as plain text for Windows: without the overstrike a terminal renders as bold
# or a bullet (a character, a backspace, another), and with CR LF line ends, as Notepad and
# every other Windows program shows them.  cmake -DIN=... -DOUT=... -P windows-text.cmake
file(READ "${IN}" text)
string(ASCII 8 BACKSPACE)
string(REGEX REPLACE ".${BACKSPACE}" "" text "${text}")
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
