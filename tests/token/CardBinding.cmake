# Card binding tests: the PKCS#11 wrapper driven against the virtual card
# module.
add_library(card_module_without_init MODULE module_without_init.c)
target_link_libraries(card_module_without_init PRIVATE pkcs11_headers)
set_target_properties(card_module_without_init PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests PREFIX "lib")

tessera_add_gtest(NAME card_p11_unit_test
  SOURCES p11_unit_test.cpp
  LIBS card_test_support tessera_core
  TIMEOUT 120)
add_dependencies(card_p11_unit_test card_module_without_init)

tessera_add_gtest(NAME card_p11_card_test
  SOURCES p11_card_test.cpp
  LIBS card_test_support tessera_core rapidjson_headers
  TIMEOUT 300)
if(TARGET calyxp11)
  add_dependencies(card_p11_card_test calyxp11)
endif()
if(TARGET virtualcard_data)
  add_dependencies(card_p11_card_test virtualcard_data)
endif()
