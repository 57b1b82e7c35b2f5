package Shop::Cart;

use strict;
use warnings;

my $default_size = 10;
our $VERSION = '1.0';

sub new {
    my ($class, %args) = @_;
    my $self = { items => [] };
    return bless $self, $class;
}

sub add_item {
    my ($self, $item) = @_;
    push @{ $self->{items} }, $item;
}

1;
