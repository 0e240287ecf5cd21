#!/usr/bin/perl -w
# Driver of the Kestrine library: loads it into this process, hands the
# parameters and options over through the environment and calls one entry
# point.
#
#   kestrine.pl <folder>/Kestrine.framework [test-client] <function> [parameters] [options]
#
# It starts for every read the app makes, so it loads as little as it can:
# warnings come from -w above (perl reads it from this line however the
# script is started) rather than warnings.pm, and DynaLoader's functions,
# which perl carries built in, are booted directly instead of through
# DynaLoader.pm and the Config.pm it loads.
use strict;

my %FUNCTIONS = map { $_ => 1 } qw(get stream send seek shuffle repeat speed test sendto);

# Accepted options per function: 1 = needs a value, 0 = a flag.
my %OPTIONS = (
    get => {
        'bundle-id'           => 1,
        'now'                 => 0,
        'no-artwork'          => 0,
        'micros'              => 0,
        'allow-missing-title' => 0,
        'human-readable'      => 0,
        'h'                   => 0,
    },
    stream => {
        'no-diff'                                       => 0,
        'debounce'                                      => 1,
        'micros'                                        => 0,
        'no-artwork'                                    => 0,
        'allow-missing-title'                           => 0,
        'human-readable'                                => 0,
        'h'                                             => 0,
        'experimental-peculiar-debounce:com.tidal.desktop' => 1,
    },
    sendto => {
        'bundle-id' => 1,
        'via'       => 1,
        'seek'      => 1,
    },
);

# Functions with one positional parameter and no options: its name and
# the word used when it is missing.
my %SINGLE = (
    send    => [ 'command',  'ID' ],
    seek    => [ 'position', 'position' ],
    shuffle => [ 'mode',     'mode' ],
    repeat  => [ 'mode',     'mode' ],
    speed   => [ 'speed',    'speed' ],
);

sub usage {
    print <<'USAGE';
Usage: kestrine.pl FRAMEWORK [TEST_CLIENT] FUNCTION [PARAMETERS] [OPTIONS]

FRAMEWORK is the Kestrine.framework folder; TEST_CLIENT (a path) is used by test.

Functions:
  get                 print the now-playing session as JSON ("null" when there is none)
    --bundle-id=ID      read the sessions of one app, or of every app with *, as a JSON array
    --now               add the elapsed time extrapolated to now (elapsedTimeNow)
    --no-artwork        leave the artwork out
    --micros            times in microseconds
    --allow-missing-title  keep sessions without a title
    --human-readable, -h   indented output, artwork shortened
  stream              print a JSON line for every change until interrupted
    --no-diff           always print whole payloads
    --debounce=MS       wait for MS milliseconds of quiet before printing
    --micros, --no-artwork, --allow-missing-title, --human-readable, -h  as for get
    --experimental-peculiar-debounce:com.tidal.desktop=MS  debounce for that app only
  send COMMAND        send a command (0 to 13) to the now-playing app
  seek POSITION       move the now-playing app to POSITION microseconds
  shuffle MODE        set the shuffle mode (1 to 3)
  repeat MODE         set the repeat mode (1 to 3)
  speed SPEED         set the playback speed
  test                exit 0 when the now-playing service can be used
  sendto COMMAND      send a command to one app
    --bundle-id=ID      the app (required)
    --via=ROUTE         app, app-null, player, override or clear (default app)
    --seek=SECONDS      with override: seek instead of the command
USAGE
    exit 0;
}

sub fail {
    my ($message) = @_;
    print STDERR "$message\n";
    exit 1;
}

usage() if @ARGV < 2;

# Values from an earlier caller's environment must not leak into this run.
delete $ENV{$_} for grep { /^KESTRINE_(?:PARAM|OPTION)_/ } keys %ENV;

my $framework_path = shift @ARGV;
if (@ARGV && index($ARGV[0], '/') >= 0) {
    $ENV{KESTRINE_TEST_CLIENT_PATH} = shift @ARGV;
}
usage() unless @ARGV;

my ($library_name) = $framework_path =~ m{([^/]+)\.framework/*$};
fail("Provided path is not a framework: $framework_path") unless defined $library_name;
(my $folder = $framework_path) =~ s{/+$}{};
my $framework = "$folder/$library_name";
fail("Framework not found at $framework") unless -e $framework;
if (defined &DynaLoader::boot_DynaLoader) {
    DynaLoader::boot_DynaLoader('DynaLoader');
} else {
    require DynaLoader;
}
my $libref = DynaLoader::dl_load_file($framework, 0);
fail("Failed to load framework: $framework") unless $libref;

my $function_name = shift @ARGV;
fail("Missing function name") if !defined $function_name || $function_name eq '';
fail("Invalid function name: '$function_name'") unless $FUNCTIONS{$function_name};

my $symbol_name = $function_name eq 'test' ? 'adapter_test' : "adapter_${function_name}_env";
my $param_prefix = "KESTRINE_PARAM_adapter_${function_name}_";

sub set_option {
    my ($key, $value) = @_;
    (my $name = $key) =~ tr/-/_/;
    $ENV{"KESTRINE_OPTION_$name"} = $value;
}

my @positional;
if (my $accepted = $OPTIONS{$function_name}) {
    for my $arg (@ARGV) {
        if ($arg =~ /^--([a-z:.\\-]+)(?:=(.*))?$/s) {
            my ($key, $value) = ($1, $2);
            fail("Unrecognized option '$key'") unless exists $accepted->{$key};
            if ($accepted->{$key}) {
                fail("Missing value for option '$key'") unless defined $value;
                set_option($key, $value);
            } else {
                fail("Unexpected value for option '$key'") if defined $value;
                set_option($key, '');
            }
        } elsif ($arg =~ /^-([A-Za-z]+)$/) {
            for my $key (split //, $1) {
                fail("Unrecognized option '$key'") unless exists $accepted->{$key};
                fail("Missing value for option '$key'") if $accepted->{$key};
                set_option($key, '');
            }
        } else {
            push @positional, $arg;
        }
    }
} else {
    @positional = @ARGV;
}

if (my $single = $SINGLE{$function_name}) {
    my ($name, $word) = @$single;
    fail("Missing $word for '$function_name' command") unless @positional;
    $ENV{"${param_prefix}0_$name"} = shift @positional;
} elsif ($function_name eq 'sendto') {
    fail("Missing ID for '$function_name' command") unless @positional;
    $ENV{"${param_prefix}0_command"} = shift @positional;
}
fail("Too many arguments") if @positional;

my $symref = DynaLoader::dl_find_symbol($libref, $symbol_name);
fail("Symbol '$symbol_name' not found in $framework") unless $symref;
my $entry = DynaLoader::dl_install_xsub("Kestrine::$symbol_name", $symref, $framework);
eval { $entry->(); 1 } or fail("Error executing $function_name: $@");
exit 0;
