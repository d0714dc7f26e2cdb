-- The example domain's shape, small, with the account the logon script runs as.
return {
  logon = "KARVO\\jdoe",
  servers = {
    { name = "DC1", role = "controller", domain = "KARVO",
      users = { { name = "jdoe", fullname = "John Doe" }, { name = "asmith", fullname = "Ann Smith" } },
      globalgroups = { { name = "Sales", members = { "jdoe" } }, { name = "Support", members = { "asmith" } } } },
    { name = "SRV1", role = "server", domain = "KARVO",
      shares = { { name = "sales", path = "D:\\departments\\sales" }, { name = "support", path = "D:\\support" },
                 { name = "print", path = "D:\\print" } } },
    { role = "workstation", domain = "KARVO",
      localgroups = { { name = "Printer Users", members = { "KARVO\\Sales" } } } },
  },
}
