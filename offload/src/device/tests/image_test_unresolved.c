/* A shared object that needs a symbol nothing provides: loading it with every
   symbol resolved at once must fail. */
extern int ImageTestMissingSymbol(void);

int ImageTestCallsMissing(void)
{
    return ImageTestMissingSymbol();
}
