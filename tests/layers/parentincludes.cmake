# cmake -DPLACES="dir;dir;file" -P parentincludes.cmake
# Fails, naming each one, when a source file below PLACES includes a path with
# "..": `#include "../clamav/x.h"` finds a header from the including file's own
# folder, so no include path of a target stops it, and the layers and the
# client's narrow view of the antivirus part would hold only on paper.
if(NOT PLACES)
    message(FATAL_ERROR "parentincludes.cmake: give PLACES")
endif()
set(files "")
foreach(place IN LISTS PLACES)
    if(IS_DIRECTORY "${place}")
        file(GLOB_RECURSE found LIST_DIRECTORIES false
            "${place}/*.h" "${place}/*.hpp" "${place}/*.cpp" "${place}/*.cc" "${place}/*.c")
        list(APPEND files ${found})
    elseif(EXISTS "${place}")
        list(APPEND files "${place}")
    else()
        message(FATAL_ERROR "parentincludes.cmake: no such place: ${place}")
    endif()
endforeach()
list(LENGTH files count)
if(count EQUAL 0)
    message(FATAL_ERROR "parentincludes.cmake: no source file in ${PLACES}")
endif()

set(climbing "")
foreach(source IN LISTS files)
    # Quoted or angled, with spaces anywhere the preprocessor allows them.
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*\\.\\.")
    foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        string(APPEND climbing "\n  ${source}: ${line}")
    endforeach()
endforeach()
if(climbing)
    message(FATAL_ERROR "includes that climb out of their folder with \"..\" "
        "(name the header by its target's include folder instead):${climbing}")
endif()
message(STATUS "no include with \"..\" in ${count} files")
