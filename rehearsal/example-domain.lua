-- A small domain to rehearse on: the controller DC1 of the domain KARVO, the member server
-- SRV1 with the department shares, and this machine, a workstation of the domain.
-- The format is described in rehearsal/README.md.
return {
  servers = {
    {
      name = "DC1", role = "controller", domain = "KARVO", minpassword = 8,
      users = {
        { name = "Administrator", privilege = "admin", comment = "Built-in account for administering the domain" },
        { name = "Guest", privilege = "guest", disabled = true },
        { name = "jdoe", fullname = "John Doe", comment = "Sales", homedrive = "H:", homepath = "\\\\SRV1\\home\\jdoe" },
        { name = "asmith", fullname = "Ann Smith", comment = "Support" },
        { name = "olduser", fullname = "Old User", comment = "left in 2025", disabled = true },
      },
      globalgroups = {
        { name = "Domain Users", comment = "All domain users", members = { "Administrator", "jdoe", "asmith", "olduser" } },
        { name = "Domain Admins", comment = "Designated administrators", members = { "Administrator" } },
        { name = "Sales", comment = "Sales department", members = { "jdoe" } },
        { name = "Support", comment = "Support department", members = { "asmith" } },
      },
      localgroups = {
        { name = "Administrators", comment = "Administrators have complete access",
          members = { "Administrator", "KARVO\\Domain Admins" } },
        { name = "Users", comment = "Ordinary users", members = { "KARVO\\Domain Users" } },
      },
      shares = {
        { name = "NETLOGON", path = "C:\\windows\\sysvol\\scripts", remark = "Logon server share" },
        { name = "IPC$", type = "ipc", special = true, remark = "Remote IPC" },
      },
    },
    {
      name = "SRV1", role = "server", domain = "KARVO",
      users = { { name = "Administrator", privilege = "admin" } },
      localgroups = {
        { name = "Administrators", members = { "Administrator", "KARVO\\Domain Admins" } },
        { name = "Users", members = { "KARVO\\Domain Users" } },
      },
      shares = {
        { name = "home", path = "D:\\home", remark = "Home directories" },
        { name = "sales", path = "D:\\departments\\sales", remark = "Sales files" },
        { name = "LaserJet", type = "printer", remark = "Second floor" },
        { name = "C$", path = "C:\\", special = true, remark = "Default share" },
      },
    },
    {
      -- No name: this machine, whatever the rehearsal's computer is called.
      role = "workstation", domain = "KARVO",
      users = {
        { name = "Administrator", privilege = "admin" },
        { name = "Guest", privilege = "guest", disabled = true },
      },
      localgroups = {
        { name = "Administrators", comment = "Administrators have complete access",
          members = { "Administrator", "KARVO\\Domain Admins" } },
        { name = "Users", comment = "Ordinary users", members = { "KARVO\\Domain Users" } },
      },
      shares = {
        { name = "C$", path = "C:\\", special = true, remark = "Default share" },
        { name = "IPC$", type = "ipc", special = true, remark = "Remote IPC" },
      },
    },
  },
}
