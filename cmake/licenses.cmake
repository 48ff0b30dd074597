# The licence texts of what is compiled into the module travel with it. The project's own
# and the Unicode data's (LICENSE, LICENSES/) are listed in pyproject.toml; those of the
# parsing runtime and of each grammar are read here from the very package sources that
# the build compiles (cmake/tree_sitter.cmake), and go beside the wheel's metadata. The
# runtime's npm package carries one licence for its binding and the C runtime it vendors.
if(DEFINED SKBUILD_METADATA_DIR)
  foreach(package tree-sitter tree-sitter-python tree-sitter-javascript tree-sitter-typescript tree-sitter-go
                  tree-sitter-rust tree-sitter-c tree-sitter-cpp)
    if(NOT EXISTS "${_ts_root}/${package}/LICENSE")
      message(FATAL_ERROR "${_ts_root}/${package}/LICENSE is missing: the grammar sources are incomplete")
    endif()
    install(FILES "${_ts_root}/${package}/LICENSE" DESTINATION "${SKBUILD_METADATA_DIR}/licenses/${package}")
  endforeach()
endif()
