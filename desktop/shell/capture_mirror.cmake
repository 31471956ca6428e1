# The backend's end of the page's capture mirror as a program of its own, for the page tests that
# hold the page's messages against the record the backend stores from them.
add_executable(capture_mirror_probe ${CMAKE_CURRENT_SOURCE_DIR}/capture_mirror_probe.cpp)
target_link_libraries(capture_mirror_probe PRIVATE kivo_shell)
