# Empty dependencies file for tavrel-wl.
# This may be replaced when dependencies are built.
