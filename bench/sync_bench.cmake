add_executable(sync_bench ${CMAKE_CURRENT_LIST_DIR}/sync_bench.cpp)
target_link_libraries(sync_bench PRIVATE studio_core PkgConfig::HTTPLIB)
# The counting proxy and the seeding of transcribed memos are shared with the sync soak test.
target_include_directories(sync_bench PRIVATE ${CMAKE_SOURCE_DIR}/studio/tests)
target_compile_definitions(sync_bench PRIVATE
  OSTRELLE_STUDIO_BINARY="$<TARGET_FILE:voruduv-studio>")
add_dependencies(sync_bench voruduv-studio)
