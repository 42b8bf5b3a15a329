# Sourced by scripts/demo.sh: a ping device watching addresses of this machine's loopback.
ping_dev='{"Driver_Name":"ping","Params":[{"Name":"Name_dev","Value":"Loopback"},{"Name":"interval","Value":"5"}],"tags":[{"Name":"lo","IP":"127.0.0.1","Timeout":5000},{"Name":"localhost","IP":"localhost"}]}'
devices="${devices:+$devices,}$ping_dev"
