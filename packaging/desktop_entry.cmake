# tw_desktop_entry(FOLDER PROGRAM): writes com.orvane.tunewell.desktop into
# FOLDER, starting PROGRAM (quoted as desktop entries want when the path
# holds a reserved character).
function(tw_desktop_entry folder program)
  set(exec "${program}")
  if(exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
    foreach(c "\\" "\"" "`" "$")
      string(REPLACE "${c}" "\\${c}" exec "${exec}")
    endforeach()
    set(exec "\"${exec}\"")
    # The value itself escapes its backslashes once more.
    string(REPLACE "\\" "\\\\" exec "${exec}")
  endif()
  # TryExec is a plain string value: only its backslashes are escaped.
  string(REPLACE "\\" "\\\\" try_exec "${program}")
  file(MAKE_DIRECTORY "${folder}")
  file(WRITE "${folder}/com.orvane.tunewell.desktop" "[Desktop Entry]
Type=Application
Name=Orvane Media Controller
Comment=Media keys and one small panel for every app's playback
TryExec=${try_exec}
Exec=${exec}
Icon=com.orvane.tunewell
Terminal=false
Categories=AudioVideo;Audio;
StartupNotify=false
")
endfunction()
