# Read by ctest after the discovered tests of pdfread_peer_tests (whose names gtest_discover_tests
# leaves in pdfread_peer_tests_TESTS): a reader that loops on a hostile file fails its case in a few
# seconds instead of stalling the run.
foreach(test IN LISTS pdfread_peer_tests_TESTS)
  if(test MATCHES "HostileFiles")
    set_tests_properties("${test}" PROPERTIES TIMEOUT 10)
  endif()
endforeach()
