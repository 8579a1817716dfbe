int main() { return 254; }
