using System.Text;

namespace Shop.Text
{
    public class Formatter
    {
        public string Format(object value) => value.ToString();
    }

    namespace Inner
    {
        internal enum Style { Plain }
    }
}
