add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
target_link_libraries(http_bench PRIVATE studio_core PkgConfig::HTTPLIB)
target_compile_definitions(http_bench PRIVATE
  OSTRELLE_STUDIO_BINARY="$<TARGET_FILE:voruduv-studio>")
add_dependencies(http_bench voruduv-studio)
