# Compiles every source of a build tree again for another processor, with the flags the
# build uses, as a cross build shows that nothing needs the build machine's processor.
# Each compile command of compile_commands.json is run with clang and --target, its
# object thrown away; warnings count as errors.
# cmake -DCOMMANDS=build/compile_commands.json -DTARGET=aarch64-linux-gnu
#       [-DMACHINE=b700] [-DEXTRA="-idirafter;dir"] -DOBJECTS=scratch-dir -P compile_for_target.cmake
# MACHINE, when given, is the ELF machine field every object must carry, in hex bytes.
cmake_policy(VERSION 3.25)
find_program(CLANG clang REQUIRED)
find_program(CLANGXX clang++ REQUIRED)
file(READ ${COMMANDS} json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
set(compiled 0)
set(failed "")
foreach(i RANGE ${last})
  string(JSON command GET "${json}" ${i} command)
  string(JSON directory GET "${json}" ${i} directory)
  string(JSON source GET "${json}" ${i} file)
  separate_arguments(args UNIX_COMMAND "${command}")
  list(POP_FRONT args compiler)
  # The object goes to a scratch file; -o and its argument are dropped.
  list(FIND args "-o" at)
  if(at GREATER -1)
    list(REMOVE_AT args ${at})
    list(REMOVE_AT args ${at})
  endif()
  # Code is generated, unoptimised: the point is that it compiles, not how fast it runs.
  list(FILTER args EXCLUDE REGEX "^-g$|^-O|^-march=|^-mtune=")
  if(source MATCHES "\\.c$")
    set(cross ${CLANG})
  else()
    set(cross ${CLANGXX})
  endif()
  execute_process(COMMAND ${cross} --target=${TARGET} -O0 -Werror ${EXTRA} ${args} -o ${OBJECTS}/object.o
                  WORKING_DIRECTORY ${directory} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result AND MACHINE)
    # The ELF header's machine field (offset 18, little-endian) names the processor.
    file(READ ${OBJECTS}/object.o machine OFFSET 18 LIMIT 2 HEX)
    if(NOT machine STREQUAL MACHINE)
      set(result 1)
      set(output "object for machine ${machine}, not ${MACHINE}")
    endif()
  endif()
  if(result)
    message("${source}:\n${output}")
    list(APPEND failed ${source})
  else()
    math(EXPR compiled "${compiled} + 1")
  endif()
endforeach()
list(LENGTH failed failures)
message("${compiled} of ${count} sources compiled for ${TARGET}")
if(failures)
  message(FATAL_ERROR "${failures} sources do not compile for ${TARGET}: ${failed}")
endif()
