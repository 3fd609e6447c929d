# Copies IN to OUT with CR LF line ends, for the text files of the Windows
# zip: Notepad before Windows 10 1809 shows a file with LF line ends as one
# line. A line that already ends in CR LF keeps it.
#
#   cmake -DIN=file -DOUT=file -P cmake/crlf.cmake
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
