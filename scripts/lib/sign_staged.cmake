# Run by CPack, when scripts/package.sh signs, on the Windows programs staged
# for the .zip, before it packs them: signs each in place with Authenticode
# (SHA-256) by osslsigncode, with the key and certificate of the PKCS#12 file
# CPACK_EMSGRAFT_SIGN_PKCS12, whose password osslsigncode reads from the file
# CPACK_EMSGRAFT_SIGN_PASSWORD_FILE, timestamped by the server
# CPACK_EMSGRAFT_SIGN_TIMESTAMP_URL when one is given. package.sh verifies
# the signatures in the .zip.
file(GLOB programs "${CPACK_TEMPORARY_DIRECTORY}/*/emsgraft.exe")
list(LENGTH programs count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected the two Windows programs to sign, found: ${programs}")
endif()
set(timestamp "")
if(CPACK_EMSGRAFT_SIGN_TIMESTAMP_URL)
  set(timestamp -ts "${CPACK_EMSGRAFT_SIGN_TIMESTAMP_URL}")
endif()
foreach(program IN LISTS programs)
  file(REMOVE "${program}.signed")
  execute_process(
    COMMAND osslsigncode sign -pkcs12 "${CPACK_EMSGRAFT_SIGN_PKCS12}" -readpass "${CPACK_EMSGRAFT_SIGN_PASSWORD_FILE}"
            -h sha256 -n emsgraft ${timestamp} -in "${program}" -out "${program}.signed"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    string(STRIP "${output}" output)
    message(FATAL_ERROR "osslsigncode could not sign ${program}:\n${output}")
  endif()
  # The signed program keeps the unsigned one's name and mode.
  file(RENAME "${program}.signed" "${program}")
  file(CHMOD "${program}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endforeach()
