# Runs the fuzz target once over the corpus and fails unless the parsers' functions are among
# those it covered (they are only when the parser library is built with coverage instrumentation).
execute_process(COMMAND ${FUZZER} -runs=0 -print_coverage=1 ${CORPUS}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the fuzzer failed (${result}):\n${output}")
endif()
foreach(function H264Parser::ParseSPS264 H264Parser::ParsePPS264 H264Parser::ParseSPS265 H264BitReader::ReadBits)
  string(REGEX MATCH "COVERED_FUNC:[^\n]*${function}" found "${output}")
  if(NOT found)
    message(FATAL_ERROR "the fuzzer does not see ${function}:\n${output}")
  endif()
endforeach()
