# Generated card data (test CA, card keys and certificates, identity link,
# social-insurance objects, card profiles) in <build>/data/virtualcard.
# Regenerated only when the generator changes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
set(VC_DATA_DIR ${TESSERA_STAGE_DIR}/data/virtualcard)
add_custom_command(
  OUTPUT ${VC_DATA_DIR}/default.json
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/generate_cards.py
          --out ${VC_DATA_DIR} --openssl ${OPENSSL_EXECUTABLE}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/generate_cards.py
  COMMENT "Generating the virtual card data"
  VERBATIM)
add_custom_target(virtualcard_data ALL DEPENDS ${VC_DATA_DIR}/default.json)

# The PIN prompt that the module starts for manual runs (profile "prompt": "program").
add_executable(calyx-pin-prompt ${CMAKE_CURRENT_SOURCE_DIR}/prompt/PinPrompt.cpp)
target_include_directories(calyx-pin-prompt PRIVATE ${TESSERA_SOURCE_ROOT})
target_link_libraries(calyx-pin-prompt PRIVATE wx_all)
