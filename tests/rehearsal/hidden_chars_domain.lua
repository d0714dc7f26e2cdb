-- A domain whose names hold format characters a DOMAIN file may carry (control characters
-- it may not): a right-to-left override, a zero-width space, a byte-order mark, a C1 control.
return {
  servers = {
    { name = "DC1", role = "controller", domain = "KARVO",
      users = { { name = "invoice\226\128\174fdp.exe", comment = "zero\226\128\139width" },
                { name = "keep", fullname = "Kim\194\155Lee" } },
      globalgroups = { { name = "\239\187\191Staff", members = { "invoice\226\128\174fdp.exe", "keep" } } } },
  },
}
