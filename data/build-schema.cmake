# The W3C signature schema that the request schemas import is not ours to
# write: it comes from Debian's xmltooling-schemas and is copied beside them.
find_file(XMLDSIG_CORE_SCHEMA xmldsig-core-schema.xsd
          PATHS /usr/share/xml/xmltooling NO_DEFAULT_PATH)
if(NOT XMLDSIG_CORE_SCHEMA)
  message(FATAL_ERROR "xmldsig-core-schema.xsd not found: install the package xmltooling-schemas")
endif()
add_custom_command(OUTPUT ${TESSERA_STAGE_DIR}/schema/xmldsig-core-schema.xsd
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TESSERA_STAGE_DIR}/schema
  COMMAND ${CMAKE_COMMAND} -E copy ${XMLDSIG_CORE_SCHEMA} ${TESSERA_STAGE_DIR}/schema/xmldsig-core-schema.xsd
  DEPENDS ${XMLDSIG_CORE_SCHEMA}
  VERBATIM)
add_custom_target(stage_xmldsig_schema ALL DEPENDS ${TESSERA_STAGE_DIR}/schema/xmldsig-core-schema.xsd)
