# Copies the time-zone rules (Debian's tzdata, SRC) into DST for a program that carries its own: every zone
# file with links resolved (Windows has no symbolic links to follow), without the right/ and posix/ variants.
file(GLOB_RECURSE zones RELATIVE ${SRC} ${SRC}/*)
file(REMOVE_RECURSE ${DST})
foreach(z IN LISTS zones)
  if(z MATCHES "^(right|posix)/" OR NOT z MATCHES "^[A-Z]" OR z MATCHES "\\.(tab|zi|list)$")
    continue()
  endif()
  file(REAL_PATH ${SRC}/${z} real)
  get_filename_component(dir ${DST}/${z} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${real} ${DST}/${z})
endforeach()
file(TOUCH ${DST}/.complete)
