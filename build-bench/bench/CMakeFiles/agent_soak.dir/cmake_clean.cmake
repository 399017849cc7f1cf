file(REMOVE_RECURSE
  "CMakeFiles/agent_soak.dir/agent_soak.cpp.o"
  "CMakeFiles/agent_soak.dir/agent_soak.cpp.o.d"
  "agent_soak"
  "agent_soak.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/agent_soak.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
