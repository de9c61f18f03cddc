# Sourced by the scripts that fetch from Debian: the Debian sources this
# machine's apt is configured with.

# debian_sources: prints the enabled binary sources of apt's sources.list and
# of the files of its parts folder, one-line entries and deb822 stanzas as
# they are written. Sources signed by another keyring than Debian's are left
# out: what is fetched from them must be Debian's.
debian_sources() {
    local list parts file
    eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
    {
        if [ -f "$list" ]; then cat "$list"; fi
        for file in "$parts"/*.list; do
            if [ -f "$file" ]; then cat "$file"; fi
        done
    } | awk '/^[[:space:]]*deb[[:space:]]/ && ($0 !~ /signed-by=/ || $0 ~ /signed-by=[^] ]*debian-archive-keyring/)'
    for file in "$parts"/*.sources; do
        if [ ! -f "$file" ]; then continue; fi
        # deb822: stanzas separated by blank lines; keep the enabled binary
        # ones whose keyring, if named, is Debian's.
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /(^|\n)Types:[^\n]*deb([ \n]|$)/ && !/(^|\n)Enabled: *no/ &&
             (!/(^|\n)Signed-By:/ || /(^|\n)Signed-By: *[^\n]*debian-archive-keyring/)' "$file"
    done
}

# debian_source_package_sources: the same sources as deb822 stanzas of
# Types: deb-src (same URIs, suites, components and keyring), for fetching
# Debian's source packages.
debian_source_package_sources() {
    debian_sources | awk '
        function trim(text) { sub(/^[[:space:]]+/, "", text); sub(/[[:space:]]+$/, "", text); return text }
        function flush() {
            if (uris != "" && suites != "") {
                print "Types: deb-src"
                print "URIs: " uris
                print "Suites: " suites
                if (components != "") print "Components: " components
                if (key != "") print "Signed-By: " key
                print ""
            }
            uris = suites = components = key = ""
        }
        /^[[:space:]]*deb[[:space:]]/ {
            flush()
            line = $0
            sub(/^[[:space:]]*deb[[:space:]]+/, "", line)
            if (line ~ /^\[/) {
                options = substr(line, 2, index(line, "]") - 2)
                line = substr(line, index(line, "]") + 1)
                count = split(options, option, /[[:space:]]+/)
                for (i = 1; i <= count; i++)
                    if (tolower(option[i]) ~ /^signed-by=/) key = substr(option[i], 11)
            }
            sub(/[[:space:]]#.*/, "", line)
            count = split(trim(line), word, /[[:space:]]+/)
            uris = word[1]
            suites = word[2]
            for (i = 3; i <= count; i++) components = components (i > 3 ? " " : "") word[i]
            flush()
            next
        }
        /^[[:space:]]*$/ { flush(); next }
        /^#/ { next }
        /^[[:space:]]/ { next }
        {
            field = tolower(trim(substr($0, 1, index($0, ":") - 1)))
            value = substr($0, index($0, ":") + 1)
            if (field == "uris") uris = trim(value)
            else if (field == "suites") suites = trim(value)
            else if (field == "components") components = trim(value)
            else if (field == "signed-by") key = trim(value)
        }
        END { flush() }'
}
