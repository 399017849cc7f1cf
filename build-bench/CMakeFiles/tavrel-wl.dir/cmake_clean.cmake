file(REMOVE_RECURSE
  "CMakeFiles/tavrel-wl.dir/src/main.cpp.o"
  "CMakeFiles/tavrel-wl.dir/src/main.cpp.o.d"
  "tavrel-wl"
  "tavrel-wl.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/tavrel-wl.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
