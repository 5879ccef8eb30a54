# Python extension modules: nanobind bindings of the engine, Cython-compiled GUI
# modules and Qt Designer forms turned into Python by pyside6-uic, then compiled.
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE nanobind_ROOT COMMAND_ERROR_IS_FATAL ANY)
find_package(nanobind CONFIG REQUIRED)

execute_process(COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(sysconfig.get_path('scripts'))"
                OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE PY_SCRIPTS_DIR)
execute_process(COMMAND "${Python_EXECUTABLE}" -c "import os, PySide6; print(os.path.dirname(PySide6.__file__))"
                OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE PYSIDE6_DIR COMMAND_ERROR_IS_FATAL ANY)
find_program(PYSIDE6_UIC NAMES uic HINTS "${PYSIDE6_DIR}" "${PYSIDE6_DIR}/Qt/libexec" NO_DEFAULT_PATH)
if(NOT PYSIDE6_UIC)
  find_program(PYSIDE6_UIC NAMES pyside6-uic HINTS "${PY_SCRIPTS_DIR}" REQUIRED)
  set(UIC_ARGS)
else()
  set(UIC_ARGS -g python)
endif()

# ---------------------------------------------------------------------------
# nanobind modules written in C++ (cpp/bindings/<file>.cpp)
# Every module listed below is part of the toolbox: a missing source stops the
# configuration, and the modules build with the engine's strict warnings.
function(octseg_nb_module modname destdir source)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    message(FATAL_ERROR "nanobind module ${modname}: source ${source} is missing")
  endif()
  string(REPLACE "/" "_" tgt "nb_${destdir}_${modname}")
  # NB_SUPPRESS_WARNINGS: nanobind and Python headers are system headers; our code is held to the warnings.
  nanobind_add_module(${tgt} NB_STATIC NB_SUPPRESS_WARNINGS ${source})
  set_target_properties(${tgt} PROPERTIES OUTPUT_NAME ${modname})
  target_link_libraries(${tgt} PRIVATE octseg_engine)
  target_compile_options(${tgt} PRIVATE -O3)
  octseg_strict_warnings(${tgt})
  octseg_export_only_pyinit(${tgt} ${modname})
  install(TARGETS ${tgt} LIBRARY DESTINATION ${destdir})
endfunction()

octseg_nb_module(oxmerrow    ${PKG}/utils cpp/bindings/oxmerrow.cpp)
octseg_nb_module(brakkon     ${PKG}/utils cpp/bindings/brakkon.cpp)
octseg_nb_module(utils       ${PKG}/utils cpp/bindings/utils.cpp)
octseg_nb_module(njit_helper ${PKG}/utils cpp/bindings/njit_helper.cpp)
octseg_nb_module(_engine     korvex       cpp/bindings/korvex_engine.cpp)

# ---------------------------------------------------------------------------
# Cython: every Python module of the package except package initialisers and the
# public api module becomes its own extension module.
set(CYTHON_DIRECTIVES -X language_level=3 -X binding=True -X annotation_typing=False
    -X always_allow_keywords=True -X embedsignature=True)

function(octseg_cython_module pyfile relpath)
  get_filename_component(modname ${relpath} NAME_WE)
  get_filename_component(reldir ${relpath} DIRECTORY)
  if(reldir)
    string(REPLACE "/" "." dotted "${PKG}.${reldir}.${modname}")
    set(destdir ${PKG}/${reldir})
  else()
    set(dotted "${PKG}.${modname}")
    set(destdir ${PKG})
  endif()
  string(REPLACE "." "_" tgt "cy_${dotted}")
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/cython/${dotted}.cpp)
  add_custom_command(OUTPUT ${cpp}
    COMMAND "${Python_EXECUTABLE}" -m cython --cplus ${CYTHON_DIRECTIVES} --module-name ${dotted} -o ${cpp} ${pyfile}
    DEPENDS ${pyfile} VERBATIM COMMENT "Cython ${dotted}")
  Python_add_library(${tgt} MODULE WITH_SOABI ${cpp})
  set_target_properties(${tgt} PROPERTIES OUTPUT_NAME ${modname})
  target_compile_options(${tgt} PRIVATE -O2 -Wno-unused-function -Wno-unused-variable)
  octseg_export_only_pyinit(${tgt} ${modname})
  install(TARGETS ${tgt} LIBRARY DESTINATION ${destdir})
endfunction()

file(GLOB_RECURSE PKG_PY_FILES CONFIGURE_DEPENDS RELATIVE ${PKG_SRC} ${PKG_SRC}/*.py)
foreach(rel ${PKG_PY_FILES})
  get_filename_component(base ${rel} NAME)
  if(base STREQUAL "__init__.py" OR rel STREQUAL "api.py")
    continue()
  endif()
  octseg_cython_module(${PKG_SRC}/${rel} ${rel})
endforeach()

# Qt Designer forms: <name>.ui -> <name>.py (Ui_* class) -> compiled module <name>.
file(GLOB_RECURSE PKG_UI_FILES CONFIGURE_DEPENDS RELATIVE ${PKG_SRC} ${PKG_SRC}/*.ui)
foreach(rel ${PKG_UI_FILES})
  get_filename_component(modname ${rel} NAME_WE)
  get_filename_component(reldir ${rel} DIRECTORY)
  set(genpy ${CMAKE_CURRENT_BINARY_DIR}/forms/${rel})
  string(REGEX REPLACE "\\.ui$" ".py" genpy ${genpy})
  get_filename_component(gendir ${genpy} DIRECTORY)
  add_custom_command(OUTPUT ${genpy}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gendir}
    COMMAND ${PYSIDE6_UIC} ${UIC_ARGS} ${PKG_SRC}/${rel} -o ${genpy}
    DEPENDS ${PKG_SRC}/${rel} VERBATIM COMMENT "uic ${rel}")
  if(reldir)
    octseg_cython_module(${genpy} ${reldir}/${modname}.py)
  else()
    octseg_cython_module(${genpy} ${modname}.py)
  endif()
endforeach()

# ---------------------------------------------------------------------------
# Plain files of the package: initialisers, api, configuration, the model.
install(DIRECTORY ${PKG_SRC}/ DESTINATION ${PKG}
        FILES_MATCHING PATTERN "__init__.py" PATTERN "api.py" PATTERN "*.ini" PATTERN "*.json"
                       PATTERN "*.enc" PATTERN "layersegmodel.*"
        PATTERN "__pycache__" EXCLUDE)

# The host stand-in is plain Python (plus its engine module above).
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/host/korvex ${CMAKE_CURRENT_SOURCE_DIR}/host/korvex_extension_sdk
        DESTINATION . PATTERN "__pycache__" EXCLUDE)
