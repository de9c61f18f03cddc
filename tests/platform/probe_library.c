// A library the loading tests open: a routine whose answer shows that the
// one found is this one.
int PlatformProbeAnswer(int question);

int PlatformProbeAnswer(int question) { return question * 2 + 1; }
