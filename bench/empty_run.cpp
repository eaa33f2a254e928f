// empty_run: a program that does nothing, linked statically. Its run is the
// zero point of bench/whole_run.py: what starting and ending any process
// costs on this machine.
int main()
{
    return 0;
}
