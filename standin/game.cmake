# The stand-in title's game folder: its executable image, written from
# standin_image.txt by the image tool at build time, and its media folder with
# its data file and its two sounds, written by the sound tool.
set(STANDIN_IMAGE ${STANDIN_GAME_DIR}/standin.xbe)
set(STANDIN_MEDIA ${STANDIN_GAME_DIR}/media/range.dat ${STANDIN_GAME_DIR}/media/music.wav
  ${STANDIN_GAME_DIR}/media/shot.wav)

add_custom_command(
  OUTPUT ${STANDIN_IMAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${STANDIN_GAME_DIR}
  COMMAND xbe_write ${CMAKE_CURRENT_SOURCE_DIR}/standin_image.txt ${STANDIN_IMAGE}
  DEPENDS xbe_write ${CMAKE_CURRENT_SOURCE_DIR}/standin_image.txt
  COMMENT "Writing the stand-in title's executable image"
  VERBATIM)

add_custom_command(
  OUTPUT ${STANDIN_GAME_DIR}/media/range.dat
  COMMAND ${CMAKE_COMMAND} -E make_directory ${STANDIN_GAME_DIR}/media
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/media/range.dat ${STANDIN_GAME_DIR}/media/range.dat
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/media/range.dat
  COMMENT "Copying the stand-in title's media"
  VERBATIM)

add_custom_command(
  OUTPUT ${STANDIN_GAME_DIR}/media/music.wav ${STANDIN_GAME_DIR}/media/shot.wav
  COMMAND ${CMAKE_COMMAND} -E make_directory ${STANDIN_GAME_DIR}/media
  COMMAND standin_sounds ${STANDIN_GAME_DIR}/media
  DEPENDS standin_sounds
  COMMENT "Writing the stand-in title's sounds"
  VERBATIM)

add_custom_target(standin_game DEPENDS ${STANDIN_IMAGE} ${STANDIN_MEDIA})
add_dependencies(marlune-standin standin_game)
add_dependencies(marlune-standin-harvest standin_game)

# Every test program may boot the stand-in, so each depends on its game folder.
# The tests are defined later in the configure run: bind them at its end.
function(standin_game_bind_tests)
  if(NOT MARLUNE_TESTS)
    return()
  endif()
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      add_dependencies(${t} standin_game)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL standin_game_bind_tests)

# The same game as the user's SquashFS image would hold it, and its import
# row: the image's and the executable image's SHA-256, data of this build.
find_program(MKSQUASHFS mksquashfs REQUIRED)
set(STANDIN_SQUASHFS ${CMAKE_BINARY_DIR}/standin/standin.squashfs)
set(STANDIN_IMPORT_ROW ${CMAKE_BINARY_DIR}/standin/standin_import_row.cpp)
add_custom_command(
  OUTPUT ${STANDIN_SQUASHFS}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${STANDIN_SQUASHFS}
  COMMAND ${MKSQUASHFS} ${STANDIN_GAME_DIR} ${STANDIN_SQUASHFS} -comp zstd -noappend -all-root -no-xattrs
    -mkfs-time 0 -all-time 0 -quiet -no-progress
  DEPENDS ${STANDIN_IMAGE} ${STANDIN_MEDIA}
  COMMENT "Packing the stand-in title's game as a SquashFS image"
  VERBATIM)
add_custom_target(standin_image DEPENDS ${STANDIN_SQUASHFS})
add_custom_command(
  OUTPUT ${STANDIN_IMPORT_ROW}
  COMMAND ${CMAKE_COMMAND} -DIMAGE=${STANDIN_SQUASHFS} -DEXE=${STANDIN_IMAGE} -DOUT=${STANDIN_IMPORT_ROW}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/import_row.cmake
  DEPENDS ${STANDIN_SQUASHFS} ${STANDIN_IMAGE} ${CMAKE_CURRENT_SOURCE_DIR}/import_row.cmake
  COMMENT "Writing the stand-in title's import row"
  VERBATIM)
target_sources(standin_title PRIVATE ${STANDIN_IMPORT_ROW})
