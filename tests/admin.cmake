# tolvane-admin's shared parts: the rule for entries that can never match,
# JSON strings and the split of a command's words.
if(TARGET tolvane_admin)
  tolvane_unit_test(admin_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/admin_test.cpp LIBS tolvane_admin)
endif()
# doctor's parts: numbers and settings read as the proxy reads them, DNS
# servers, certificate and key texts, the settings' table against the proxy.
if(TARGET tolvane_admin)
  tolvane_unit_test(doctor_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/doctor_test.cpp LIBS tolvane_admin)
endif()
