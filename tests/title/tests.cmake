# The real title's program, built the way -DMARLUNE_TRANSLATED_DIR builds it,
# from a small fake translated folder; its test boots it on a generated image.
marlune_title_program(brakk_test_title ${CMAKE_CURRENT_LIST_DIR}/translated)
set_target_properties(brakk_test_title PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/title)
add_dependencies(title_test_brakk_program brakk_test_title xbe_write)
