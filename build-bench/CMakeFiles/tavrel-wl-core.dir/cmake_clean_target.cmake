file(REMOVE_RECURSE
  "libtavrel-wl-core.a"
)
