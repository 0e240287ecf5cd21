# The fuzz targets, one name each: <name>.cpp is the entry point, its seeds
# are in corpus/<name>/, its dictionary (if any) is <name>.dict. Read by the
# fuzz build and by the replays in the main build.
set(fuzz_names json record framing kestrine tabrelay_config tab_frame)
