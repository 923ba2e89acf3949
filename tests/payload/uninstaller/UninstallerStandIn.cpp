// Stand-in for TarnuDBUninstaller.exe: the installer only records its path.
int wmain() {
    return 0;
}
