# cmake -DWORKER=web/sw.js -DLIST=shell.txt -DOUTPUT=out/sw.js -P stamp_worker.cmake
# Writes the service worker with its shell: LIST holds one "URL file" pair a
# line; the worker gets those URLs, and a cache name made from every URL and
# the hash of its file, so that a change to any shell file is a new release
# of the worker (browsers compare its bytes) with a cache of its own.
file(STRINGS ${LIST} entries)
set(urls "")
set(fingerprint "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^([^ ]+) (.+)$" "\\1" url "${entry}")
  string(REGEX REPLACE "^([^ ]+) (.+)$" "\\2" path "${entry}")
  file(SHA256 ${path} hash)
  string(APPEND fingerprint "${url} ${hash}\n")
  list(APPEND urls "'${url}'")
endforeach()
string(SHA256 version "${fingerprint}")
string(SUBSTRING ${version} 0 16 version)
list(JOIN urls ", " urlList)

file(READ ${WORKER} source)
string(REGEX REPLACE "const SHELL_CACHE = '[^']*';" "const SHELL_CACHE = 'sunup-shell-${version}';" source "${source}")
string(REGEX REPLACE "const SHELL_URLS = \\[\\];" "const SHELL_URLS = [${urlList}];" source "${source}")
if(NOT source MATCHES "sunup-shell-${version}" OR NOT source MATCHES "const SHELL_URLS = \\['")
  message(FATAL_ERROR "${WORKER} lacks the SHELL_CACHE or SHELL_URLS line to stamp")
endif()
file(WRITE ${OUTPUT}.tmp "${source}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
