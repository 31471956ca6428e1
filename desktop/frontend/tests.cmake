# Page tests: the built pages in Debian's Chromium (playwright-core) against the fake service,
# and the fake service's own checks. Each file is one CTest test run with node --test.
file(GLOB frontend_page_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.test.mjs)
foreach(test_file IN LISTS frontend_page_tests)
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME frontend_${test_name}_test COMMAND ${NODE_EXECUTABLE} --test ${test_file})
  # Each file starts its own Chromium (several processes): counting two slots apiece keeps a
  # parallel run from starving the browsers into time-outs.
  set_tests_properties(frontend_${test_name}_test PROPERTIES TIMEOUT 420 PROCESSORS 2)
endforeach()

# The end-to-end harness's own rules, without a program to drive.
add_test(NAME e2e_harness_test COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_SOURCE_DIR}/e2e/program_env.test.mjs)
set_tests_properties(e2e_harness_test PROPERTIES TIMEOUT 60)

add_test(NAME fake_service_test COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tools/fake-service/server.test.mjs)
set_tests_properties(fake_service_test PROPERTIES TIMEOUT 120)

add_test(NAME fake_service_workspace_test COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tools/fake-service/workspace.test.mjs)
set_tests_properties(fake_service_workspace_test PROPERTIES TIMEOUT 120)
add_test(NAME fake_service_library_test COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tools/fake-service/library.test.mjs)
add_test(NAME fake_service_stories_test COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tools/fake-service/stories.test.mjs)
add_test(NAME fake_realtime_recognizer_test COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tools/fake-service/realtime/recognizer.test.mjs)
set_tests_properties(fake_realtime_recognizer_test PROPERTIES TIMEOUT 360)
# The README's speech recipe through Kivo's own capture path (capture_probe) on a PulseAudio server
# of the test's own; real time, about twenty seconds. It runs alone: the mixer keeps to the clock,
# as a live meeting needs (a source that fell behind gives silence, a backlog past its bound is
# trimmed), so a capture starved by the whole suite's load once lost a word of the sentence.
add_test(NAME fake_realtime_speech_recipe_test
  COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tools/fake-service/realtime/speech_recipe.test.mjs)
set_tests_properties(fake_realtime_speech_recipe_test PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE
  ENVIRONMENT "KIVO_CAPTURE_PROBE=$<TARGET_FILE:capture_probe>")

# The capture tests hold the page's mirror against the backend's own reading of it.
set_tests_properties(frontend_capture_save_test PROPERTIES
  ENVIRONMENT "KIVO_CAPTURE_MIRROR_PROBE=$<TARGET_FILE:capture_mirror_probe>")
