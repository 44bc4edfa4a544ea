# Writes the stand-in title's import row with the digests of its SquashFS
# image (IMAGE) and executable image (EXE) into OUT.
file(SHA256 ${IMAGE} image_digest)
file(SHA256 ${EXE} exe_digest)
file(WRITE ${OUT}.new
"// Written at build time: the stand-in title's import row.
#include \"host/win_import.h\"

const import_row k_title_import_rows[] = {
    {\"STANDIN\", \"standin.squashfs\", \"${image_digest}\", \"${exe_digest}\"},
    {nullptr, nullptr, nullptr, nullptr},
};
")
file(RENAME ${OUT}.new ${OUT})
