# The Firefox installation page (served under /InstallFirefox) reads its files
# flat from <build>/data: the page, its two images and the maker's CA
# certificates. The certificates are test certificates made at build time
# (self-signed, DER), never real ones.
find_program(OPENSSL_PROGRAM openssl REQUIRED)
set(_ff_src ${CMAKE_CURRENT_SOURCE_DIR}/firefox)
set(_ff_dst ${TESSERA_STAGE_DIR}/data)
set(_ff_outputs)
foreach(f InstallFirefox.html InstallFF.jpg InstallFFCA.jpg)
  add_custom_command(OUTPUT ${_ff_dst}/${f}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_ff_dst}
    COMMAND ${CMAKE_COMMAND} -E copy ${_ff_src}/${f} ${_ff_dst}/${f}
    DEPENDS ${_ff_src}/${f}
    VERBATIM)
  list(APPEND _ff_outputs ${_ff_dst}/${f})
endforeach()
set(_ff_certs QuillonRootCA-01 QuillonRootCA-02 QuillonRootCA-03 QuillonQualCA-01 QuillonQualCA-02
    QuillonQualCA-03 QuillonServerCA-01 QuillonServerCA-02 QuillonUserCA-01 QuillonUserCA-02)
set(_ff_work ${CMAKE_CURRENT_BINARY_DIR}/firefox-certs)
foreach(c ${_ff_certs})
  add_custom_command(OUTPUT ${_ff_dst}/${c}.crt
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_ff_work} ${_ff_dst}
    COMMAND ${OPENSSL_PROGRAM} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
            -keyout ${_ff_work}/${c}.key -out ${_ff_work}/${c}.pem -days 3650
            -subj "/O=Quillon GmbH (test)/CN=${c} (test)"
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    COMMAND ${OPENSSL_PROGRAM} x509 -in ${_ff_work}/${c}.pem -outform DER -out ${_ff_dst}/${c}.crt
    VERBATIM)
  list(APPEND _ff_outputs ${_ff_dst}/${c}.crt)
endforeach()
add_custom_target(firefox_data ALL DEPENDS ${_ff_outputs})
