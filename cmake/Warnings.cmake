# -Wall -Wextra everywhere; -Werror in CI (tools/test turns it on).
add_compile_options(-Wall -Wextra)
if(ADDONS_WERROR)
  add_compile_options(-Werror)
endif()
