# Empty dependencies file for tavrel-wl-core.
# This may be replaced when dependencies are built.
