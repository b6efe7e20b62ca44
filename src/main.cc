// zevu-lab: the console entry point. Everything it does is in startup/.
int main(int argc, char** argv) { return 0; }
