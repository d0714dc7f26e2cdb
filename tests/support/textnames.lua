-- Names beyond ASCII for the UTF-8 tests of karvo.ext, one of each kind, as UTF-8 bytes:
-- Latin-1, Nordic, Greek, CJK, a character outside the BMP (U+1D11E) and a combining
-- sequence (e and U+0301) that must come back as it went, not composed.
return {
  "M\195\188ller",
  "\195\134r\195\184sk\195\184bing",
  "\206\160\206\172\207\132\207\129\206\177",
  "\230\188\162\232\170\158",
  "clef \240\157\132\158",
  "Cafe\204\129",
}
