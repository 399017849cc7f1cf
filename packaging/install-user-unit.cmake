# Installs the user unit with the program's path under the prefix installed
# to: /usr for the package (the file as it stands), /usr/local by default from
# source. Run by `cmake --install` and CPack, which sets the prefix then.
file(READ "${TAVREL_WL_USER_UNIT}" unit)
string(REPLACE "/usr/bin/tavrel-wl" "${CMAKE_INSTALL_PREFIX}/${TAVREL_WL_BINDIR}/tavrel-wl" unit "${unit}")
set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
message(STATUS "Installing: ${folder}/tavrel-wl.service")
file(MAKE_DIRECTORY "${folder}")
file(WRITE "${folder}/tavrel-wl.service" "${unit}")
