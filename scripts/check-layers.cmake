# Fails when a file of src/core includes a folder above its own layer. Run as
#   cmake -DROOT=<src/core> -P check-layers.cmake
# The build runs it before compiling the core library, so a wrong include stops the build.
#
# Each folder lists the roots it may include; a folder not listed may include any core root.
set(LAYERS
  "base:base"
  "corpus:base,corpus"
  "math:base,math"
  "eval:base,corpus,math,eval"
  # the shared engines sit below the model families built on them
  "models/gibbs:base,corpus,math,eval,models/gibbs"
  "models/scaling:base,corpus,models/scaling"
  "models/nmf:base,corpus,math,models/nmf"
  "models/neural:base,math,models/neural"
  "cluster:base,cluster"
  "reduce:base,math,reduce"
)

set(problems "")
foreach(rule ${LAYERS})
  string(REPLACE ":" ";" parts "${rule}")
  string(REPLACE "," ";" parts "${parts}")
  list(GET parts 0 folder)
  list(SUBLIST parts 1 -1 allowed)
  file(GLOB_RECURSE files "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(f ${files})
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" path "${line}")
      set(ok FALSE)
      foreach(root ${allowed})
        string(FIND "${path}" "${root}/" at)
        if(at EQUAL 0)
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        string(REPLACE ";" ", " allowed_text "${allowed}")
        file(RELATIVE_PATH rel "${ROOT}" "${f}")
        string(APPEND problems "\n  ${rel} includes \"${path}\" (${folder}/ may include only: ${allowed_text})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "src/core layer violations:${problems}")
endif()
