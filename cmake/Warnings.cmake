# Project-wide compile options: warnings, optional -Werror and sanitizers.
add_compile_options(-Wall -Wextra -Wpedantic)
if(LAB4_WERROR)
  add_compile_options(-Werror)
endif()
if(LAB4_SANITIZE)
  add_compile_options(-fsanitize=${LAB4_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${LAB4_SANITIZE})
endif()

# Every target of the project compiles its sources from its own folder.
function(lab4_glob_sources out dir)
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()
