# Reads apt's configured sources (one-line .list files and deb822 .sources files) and prints a deb822
# stanza of deb-src for every deb entry of the distribution's own suites (prefix CODE).
function flush() {
  if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "" && suites != "") {
    n = split(suites, s, " "); keep = ""
    for (i = 1; i <= n; i++) if (index(s[i], code) == 1) keep = keep (keep == "" ? "" : " ") s[i]
    if (keep != "") {
      print "Types: deb-src"; print "URIs: " uris; print "Suites: " keep
      print "Components: " comps
      if (signed != "") print "Signed-By: " signed
      print ""
    }
  }
  types = uris = suites = comps = signed = enabled = ""
}
FILENAME ~ /\.list$/ {
  if ($1 != "deb") next
  line = $0; sub(/^deb[ \t]+/, "", line); opts = ""
  if (line ~ /^\[/) { opts = substr(line, 2, index(line, "]") - 2); line = substr(line, index(line, "]") + 1) }
  n = split(line, f, /[ \t]+/); j = 0
  for (i = 1; i <= n; i++) if (f[i] != "") g[++j] = f[i]
  types = "deb"; uris = g[1]; suites = g[2]; comps = ""
  for (i = 3; i <= j; i++) comps = comps (comps == "" ? "" : " ") g[i]
  m = split(opts, o, /[ \t]+/)
  for (i = 1; i <= m; i++) if (o[i] ~ /^signed-by=/) { signed = o[i]; sub(/^signed-by=/, "", signed) }
  flush(); next
}
FNR == 1 { flush() }
/^[ \t]*#/ { next }
/^[ \t]*$/ { flush(); next }
/^[ \t]/ { if (key == "signed-by") signed = signed "\n" $0; next }
{
  key = tolower($1); sub(/:$/, "", key); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
  if (key == "types") types = val; else if (key == "uris") uris = val
  else if (key == "suites") suites = val; else if (key == "components") comps = val
  else if (key == "signed-by") signed = val; else if (key == "enabled") enabled = tolower(val)
}
END { flush() }
