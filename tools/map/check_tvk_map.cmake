# Runs tvk-map (TOOL) against the sample map, a ketama map and bad input, and
# checks its exit status and output. WORK is a scratch directory.
file(MAKE_DIRECTORY ${WORK})

function(expect name status pattern)
  execute_process(COMMAND ${TOOL} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "${status}")
    message(FATAL_ERROR "${name}: exit status ${rc}, expected ${status}\n${out}${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "${name}: output does not match '${pattern}':\n${out}${err}")
  endif()
endfunction()

# Vbuckets and owners of the sample map (64 vbuckets in four blocks of 16,
# replica on the next server), as a reference CRC-32 gives them.
expect("sample" 0
  "\"user:1000\": vbucket 52, master 192\\.0\\.2\\.4:11210, replicas 192\\.0\\.2\\.1:11210\n\"hello world\": vbucket 10, master 192\\.0\\.2\\.1:11210, replicas 192\\.0\\.2\\.2:11210\n\"abc\": vbucket 36, master 192\\.0\\.2\\.3:11210, replicas 192\\.0\\.2\\.4:11210\n"
  --sample user:1000 "hello world" abc)
expect("sample by default" 0 "^\"abc\": vbucket 36, " abc)

file(WRITE ${WORK}/ketama.json [=[{"nodeLocator":"ketama","nodes":[
  {"hostname":"c:8091","ports":{"direct":11211}},
  {"hostname":"a:8091","ports":{"direct":11211}},
  {"hostname":"b:8091","ports":{"direct":11211}}]}]=])
expect("ketama" 0 "^\"abc\": server b:11211\n\"hello world\": server a:11211\n$"
  --file ${WORK}/ketama.json abc "hello world")

file(WRITE ${WORK}/bad.json [=[{"numReplicas":7}]=])
expect("invalid map" 1 "^tvk-map: Expected number <= 4 for numReplicas\n$" --file ${WORK}/bad.json k)
expect("missing file" 1 "^tvk-map: Unable to open file \"${WORK}/none.json\": No such file or directory\n$"
  --file ${WORK}/none.json k)

set(usage "^usage: tvk-map \\[--sample \\| --file PATH\\] KEY\\.\\.\\.\n$")
expect("no arguments" 2 "${usage}")
expect("no key" 2 "${usage}" --sample)
expect("file without path" 2 "${usage}" --file)
expect("unknown option" 2 "unknown option --bogus\nusage: " --bogus k)
expect("help" 0 "^usage: " --help)
expect("key after --" 0 "^\"--sample\": vbucket " --sample -- --sample)
