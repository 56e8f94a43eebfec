"""Cuts the static expanded SemiBold instance (weight 600, width 125) out of Archivo's variable Latin subset."""
import sys

from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

src, dst = sys.argv[1], sys.argv[2]
font = TTFont(src)
static = instancer.instantiateVariableFont(font, {"wght": 600, "wdth": 125}, updateFontNames=False)
# Name the face after what it now is, so tools that list fonts show the right style.
names = static["name"]
for rec in list(names.names):
    if rec.nameID in (1, 4, 6, 16, 17):
        names.removeNames(nameID=rec.nameID)
names.setName("Archivo Expanded SemiBold", 1, 3, 1, 0x409)
names.setName("Archivo Expanded SemiBold", 4, 3, 1, 0x409)
names.setName("ArchivoExpanded-SemiBold", 6, 3, 1, 0x409)
names.setName("Archivo Expanded", 16, 3, 1, 0x409)
names.setName("SemiBold", 17, 3, 1, 0x409)
static["OS/2"].usWeightClass = 600
static["OS/2"].usWidthClass = 7  # expanded
# Keep the source's time stamp so that a rerun gives the same bytes.
static.recalcTimestamp = False
static.flavor = "woff2"
static.save(dst)
