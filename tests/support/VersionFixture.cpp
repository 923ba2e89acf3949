// A program that only carries a version resource.
int wmain() {
    return 0;
}
