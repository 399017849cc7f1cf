
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/src/agent/agent_loop.cpp" "CMakeFiles/tavrel-wl-core.dir/src/agent/agent_loop.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/agent/agent_loop.cpp.o.d"
  "/work/main/src/agent/service.cpp" "CMakeFiles/tavrel-wl-core.dir/src/agent/service.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/agent/service.cpp.o.d"
  "/work/main/src/cli/connect.cpp" "CMakeFiles/tavrel-wl-core.dir/src/cli/connect.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/cli/connect.cpp.o.d"
  "/work/main/src/cli/console.cpp" "CMakeFiles/tavrel-wl-core.dir/src/cli/console.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/cli/console.cpp.o.d"
  "/work/main/src/cli/dispatch.cpp" "CMakeFiles/tavrel-wl-core.dir/src/cli/dispatch.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/cli/dispatch.cpp.o.d"
  "/work/main/src/cli/status.cpp" "CMakeFiles/tavrel-wl-core.dir/src/cli/status.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/cli/status.cpp.o.d"
  "/work/main/src/files/agent_log.cpp" "CMakeFiles/tavrel-wl-core.dir/src/files/agent_log.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/files/agent_log.cpp.o.d"
  "/work/main/src/files/config.cpp" "CMakeFiles/tavrel-wl-core.dir/src/files/config.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/files/config.cpp.o.d"
  "/work/main/src/files/json.cpp" "CMakeFiles/tavrel-wl-core.dir/src/files/json.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/files/json.cpp.o.d"
  "/work/main/src/files/local_time.cpp" "CMakeFiles/tavrel-wl-core.dir/src/files/local_time.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/files/local_time.cpp.o.d"
  "/work/main/src/files/os.cpp" "CMakeFiles/tavrel-wl-core.dir/src/files/os.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/files/os.cpp.o.d"
  "/work/main/src/files/paths.cpp" "CMakeFiles/tavrel-wl-core.dir/src/files/paths.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/files/paths.cpp.o.d"
  "/work/main/src/files/state_file.cpp" "CMakeFiles/tavrel-wl-core.dir/src/files/state_file.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/files/state_file.cpp.o.d"
  "/work/main/src/files/text.cpp" "CMakeFiles/tavrel-wl-core.dir/src/files/text.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/files/text.cpp.o.d"
  "/work/main/src/update/curl_api.cpp" "CMakeFiles/tavrel-wl-core.dir/src/update/curl_api.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/update/curl_api.cpp.o.d"
  "/work/main/src/update/push_cycle.cpp" "CMakeFiles/tavrel-wl-core.dir/src/update/push_cycle.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/update/push_cycle.cpp.o.d"
  "/work/main/src/update/push_family.cpp" "CMakeFiles/tavrel-wl-core.dir/src/update/push_family.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/update/push_family.cpp.o.d"
  "/work/main/src/update/push_result.cpp" "CMakeFiles/tavrel-wl-core.dir/src/update/push_result.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/update/push_result.cpp.o.d"
  "/work/main/src/update/url.cpp" "CMakeFiles/tavrel-wl-core.dir/src/update/url.cpp.o" "gcc" "CMakeFiles/tavrel-wl-core.dir/src/update/url.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
