# Cold start of kivo-desktop to its page's load event, beside a minimal WebKitGTK program that shows
# the same page (goal: within 1.3 times of it), then kivo-desktop's idle CPU after start (goal: none
# apart from its own timers). Run inside the private desktop session:
#   tools/test-env/run node bench/cold_start.mjs <build>/desktop/kivo-desktop <build>/bench/cold_start_minimal [runs]
if(TARGET kivo_app_config)
  add_executable(cold_start_minimal ${CMAKE_CURRENT_SOURCE_DIR}/cold_start_minimal.cpp)
  target_link_libraries(cold_start_minimal PRIVATE kivo_app_config PkgConfig::GTK3 PkgConfig::WEBKIT)
endif()
