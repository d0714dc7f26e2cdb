-- karvo.ext's network functions read and change nothing: in what-if mode they answer as
-- usual (tests/lua/test_ext_net.lua checks that they print nothing and answer the same).
return {
  _queries = {
    "kx.users", "kx.user", "kx.groups", "kx.members", "kx.usergroups", "kx.shares", "kx.share", "kx.server",
    "kx.dcname", "kx.domain",
  },
}
