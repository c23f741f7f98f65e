# vexm.fish - fish completion for vexm and its companion commands.
# Install it in share/fish/vendor_completions.d as vexm.fish, with links
# named after each companion (vexmcat.fish, ...): fish loads a command's
# completion by the command's name.

# Whether the command line reads vexm files: vexmcat and unvexm, and -d, -t
# and -l, also in a group such as -dc.
function __vexm_reads_vexm_files
    set -l words (commandline -opc)
    contains -- (string replace -r '.*/' '' -- $words[1]) vexmcat unvexm; and return 0
    for word in $words[2..-1]
        switch $word
            case --
                return 1
            case --decompress --test --list
                return 0
            case '--*'
            case '-*'
                string match -qr -- '^-[^oSTbei]*[dtl]' $word; and return 0
        end
    end
    return 1
end

for command in vexm vexmcat unvexm
    complete -c $command -s z -l compress -d 'compress (the default)'
    complete -c $command -s d -l decompress -d decompress
    complete -c $command -s t -l test -d 'decompress and check, writing nothing'
    complete -c $command -s l -l list -d 'show the level, sizes and layout of compressed files'
    complete -c $command -s c -l stdout -d 'write to standard output'
    complete -c $command -s o -l output -r -F -d 'write to FILE'
    complete -c $command -s S -l suffix -x -d 'use another suffix than .vx'
    complete -c $command -s k -l keep -d 'keep input files (the default)'
    complete -c $command -l rm -d 'remove each input once its output is complete'
    complete -c $command -s f -l force -d "replace outputs; with -dc, copy data that is not vexm's"
    complete -c $command -s r -l recursive -d 'walk folders'
    complete -c $command -l stream -d 'state the length at the end, so that the output flows'
    for level in 0 1 2 3 4 5 6 7 8
        complete -c $command -s $level -d "level $level (0 fastest, 8 smallest)"
    end
    complete -c $command -l fast -d 'level 0'
    complete -c $command -l best -d 'level 8'
    complete -c $command -s b -x -a '0 1 2 3 4 5 6 7 8' -d 'time a level in memory'
    complete -c $command -s e -x -a '0 1 2 3 4 5 6 7 8' -d 'with -b, every level up to this one'
    complete -c $command -s i -x -d 'with -b, seconds in all'
    complete -c $command -s T -l threads -x -d 'use up to N threads (0: one per core)'
    complete -c $command -s q -l quiet -d 'no progress line'
    complete -c $command -s v -l verbose -d 'a summary line per file'
    complete -c $command -s h -l help -d 'show the help'
    complete -c $command -s V -l version -d 'show the version'
    # Where vexm files are read, only they and folders are offered.
    complete -c $command -n __vexm_reads_vexm_files -k -x -a '(__fish_complete_suffix .vx)'
end
# The format's own commands, as vexm's first word.
complete -c vexm -n 'test (count (commandline -opc)) -eq 1' -a 'e d' -d "the format's own command"

# The companions take the options of the program they run.
complete -c vexmgrep -w grep
complete -c vexmdiff -w diff
complete -c vexmcmp -w cmp
complete -c vexmless -w less
complete -c vexmmore -w less
